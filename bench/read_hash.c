/* SPDX-License-Identifier: Apache-2.0 */
/* read_hash.c: the physical floor of a large file's verification, whole
 * process: reads FILE once in 256 KiB blocks into one page-aligned buffer
 * and feeds every block to each digest named (default sha256), as one pass
 * of the image digest would. Prints each digest. No PE parsing, no checks.
 *
 *   read_hash [-d sha1,sha256,...] FILE
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#define BLOCK (256 * 1024)
#define MAX_DIGESTS 5

int main(int argc, char **argv)
{
    const char *names = "sha256";
    int i = 1;
    if (argc == 4 && strcmp(argv[1], "-d") == 0) {
        names = argv[2];
        i = 3;
    }
    if (i != argc - 1) {
        fprintf(stderr, "usage: %s [-d sha1,sha256,...] FILE\n", argv[0]);
        return 2;
    }
    EVP_MD_CTX *ctx[MAX_DIGESTS] = {0};
    int count = 0;
    char list[256];
    snprintf(list, sizeof list, "%s", names);
    for (char *save = NULL, *name = strtok_r(list, ",", &save); name != NULL && count < MAX_DIGESTS;
         name = strtok_r(NULL, ",", &save)) {
        const EVP_MD *md = EVP_get_digestbyname(name);
        if (md == NULL) {
            fprintf(stderr, "%s: unknown digest %s\n", argv[0], name);
            return 2;
        }
        ctx[count] = EVP_MD_CTX_new();
        if (ctx[count] == NULL || EVP_DigestInit_ex(ctx[count], md, NULL) != 1)
            return 1;
        ++count;
    }
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    unsigned char *buf = aligned_alloc(4096, BLOCK);
    if (fd < 0 || buf == NULL) {
        perror(argv[i]);
        return 1;
    }
    for (;;) {
        ssize_t got = read(fd, buf, BLOCK);
        if (got < 0) {
            perror(argv[i]);
            return 1;
        }
        if (got == 0)
            break;
        for (int k = 0; k < count; ++k)
            EVP_DigestUpdate(ctx[k], buf, (size_t)got);
    }
    for (int k = 0; k < count; ++k) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx[k], md, &n);
        for (unsigned int j = 0; j < n; ++j)
            printf("%02x", md[j]);
        printf("\n");
        EVP_MD_CTX_free(ctx[k]);
    }
    free(buf);
    close(fd);
    return 0;
}
