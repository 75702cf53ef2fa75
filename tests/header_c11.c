/* SPDX-License-Identifier: Apache-2.0 */
/* The public header is valid C11: this file includes it under
 * -std=c11 -Wall -Wextra -Werror -pedantic and uses its records. */
#include "quarnel.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    ASN root;
    X509Collection collection;
    SignerInfo signer;
    memset(&root, 0, sizeof root);
    memset(&collection, 0, sizeof collection);
    memset(&signer, 0, sizeof signer);
    HashType type = HASH_SHA256;
    if (ConvertToUint16(0x86, 0x64) != 0x8664 || ConvertToUint32(1, 2, 3, 4) != 0x01020304u) {
        fputs("ConvertToUint16/ConvertToUint32 gave a wrong value\n", stderr);
        return 1;
    }
    if (sizeof signer.issuer != 1024 || type != 2 || HASH_SHA1 != 0 || HASH_SHA512 != 4) {
        fputs("record layout differs\n", stderr);
        return 1;
    }
    return 0;
}
