// The console's static files, compiled into the binary (see embed.cmake).
#pragma once

#include <cstddef>

namespace console {

struct Asset {
    const char *name;            // file name under www/, e.g. "console.js"
    const unsigned char *data;
    size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

// The asset of that name, or nullptr.
const Asset *FindAsset(const char *name);

// MIME type of a file name by its extension.
const char *AssetType(const char *name);

}  // namespace console
