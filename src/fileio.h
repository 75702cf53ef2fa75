// fileio.h: the one way the library opens a file it is given by path:
// without blocking, and only when it is a regular file. Shared by the
// certificate-table reader and the file digests, and the image digest over a
// file the reader has already opened, so that one verification reads the
// signature and hashes the image of the very same file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "ossl.h"
#include "quarnel.h"

namespace quarnel {

enum class OpenResult { kOpened, kNotOpened, kStatFailed, kNotRegular };

// Opens |path| for binary reading. The open itself cannot block (a FIFO
// without a writer, a device node), the opened descriptor is checked, and
// anything but a regular file (FIFO, directory, device, socket) is refused
// before a byte is read. On kOpened, |*out| holds the stream and |*st| the
// file's status.
inline OpenResult OpenRegularFile(const char *path, FilePtr *out, struct stat *st)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenResult::kNotOpened;
    if (fstat(fd, st) != 0) {
        close(fd);
        return OpenResult::kStatFailed;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        return OpenResult::kNotRegular;
    }
    FilePtr file(fdopen(fd, "rb"));
    if (!file) {
        close(fd);
        return OpenResult::kNotOpened;
    }
    *out = std::move(file);
    return OpenResult::kOpened;
}

// A regular file opened by OpenRegularFile, with its status.
struct OpenedFile {
    FilePtr file;
    struct stat st {};
};

// GetFileHash as exported, over |pImage| when it holds a file (opened by the
// caller, no stream operation made on it yet; this call takes it and closes
// it), else over |path|, opened here.
int32_t GetFileHash(OpenedFile *pImage, const char *path, uint8_t *pDigest, uint32_t *pDigestSize,
                    HashType iHashType, uint8_t bIs64Bit);

}  // namespace quarnel
