/* SPDX-License-Identifier: Apache-2.0 */
/* interpreter.c: a Python interpreter for the host architecture of a cross
 * build, which runs the module's tests under its emulator: python3 itself is
 * installed for the build machine only, but libpython3 can be for both, and
 * this is its whole command line (the standard library comes from
 * /usr/lib/python3.X, where the host's extension modules sit beside the build
 * machine's). */
#include <Python.h>

int main(int argc, char **argv)
{
    return Py_BytesMain(argc, argv);
}
