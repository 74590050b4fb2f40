// The header-only decoders' implementations, compiled once and apart: they
// are Debian's copies (libstb-dev, libtinyexr-dev), built with their own
// warnings, not ours.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define TINYEXR_IMPLEMENTATION
#define TINYEXR_USE_MINIZ 0
#define TINYEXR_USE_THREAD 0
#include <zlib.h>

#include <stb_image.h>
#include <tinyexr.h>
