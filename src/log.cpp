// log.cpp: the cached base name behind the location prefix of every record.
#include "log.h"

#include <cstring>

namespace quarnel {

const char *LogBaseName(const char *path, std::atomic<const char *> &cache)
{
    const char *name = cache.load(std::memory_order_relaxed);
    if (name == nullptr) {
        const char *slash = std::strrchr(path, '/');
        name = slash != nullptr ? slash + 1 : path;
        cache.store(name, std::memory_order_relaxed);
    }
    return name;
}

}  // namespace quarnel
