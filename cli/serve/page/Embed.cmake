# Builds the page of vresk serve into a C++ source: page.html with page.css and
# page.js put in place of their markers, as one zero-terminated string.
# Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -P Embed.cmake
file(READ ${SOURCE_DIR}/page.html html)
file(READ ${SOURCE_DIR}/page.css css)
file(READ ${SOURCE_DIR}/page.js js)
string(REPLACE "/*page.css*/" "${css}" html "${html}")
string(REPLACE "/*page.js*/" "${js}" html "${html}")
file(WRITE ${OUTPUT}.text "${html}")
file(READ ${OUTPUT}.text hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}.new "// Generated from cli/serve/page/ by Embed.cmake; do not edit.\nnamespace vresk {\nextern const char ServePage[];\nconst char ServePage[] = {\n${bytes}0};\n} // namespace vresk\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
