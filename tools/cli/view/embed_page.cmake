# Writes OUTPUT: a C++ file defining tavi_cli::viewPage() as the text of
# INPUT, in a raw string literal.
file(READ ${INPUT} page)
string(FIND "${page}" ")tavi_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string's end marker")
endif()
file(WRITE ${OUTPUT} "// Generated from view_page.html; do not edit.\n#include <string>\n\nnamespace tavi_cli {\n\nconst std::string& viewPage() {\n  static const std::string page = R\"tavi_page(${page})tavi_page\";\n  return page;\n}\n\n}  // namespace tavi_cli\n")
