/*
 * Finds console assets by exact name in the kAssets table, null when there is none, and derives a
 * content type from a name's extension.
 */
#include "console_assets.h"

#include <cstring>

namespace console {

const Asset *FindAsset(const char *name)
{
    for (size_t i = 0; i < kAssetCount; i++)
        if (strcmp(kAssets[i].name, name) == 0) return &kAssets[i];
    return nullptr;
}

const char *AssetType(const char *name)
{
    // The last dot decides, so "app.min.js" counts as ".js"; the comparison is case-sensitive.
    const char *dot = strrchr(name, '.');
    if (!dot) return "application/octet-stream";
    if (strcmp(dot, ".html") == 0) return "text/html; charset=utf-8";
    if (strcmp(dot, ".css") == 0) return "text/css; charset=utf-8";
    if (strcmp(dot, ".js") == 0) return "text/javascript; charset=utf-8";
    if (strcmp(dot, ".svg") == 0) return "image/svg+xml";
    if (strcmp(dot, ".png") == 0) return "image/png";
    return "application/octet-stream";
}

}  // namespace console
