# Writes a manual page with its heading's date and version (the .TH line's
# third and fourth fields) set to the release's, so that every page says
# the same. cmake -D SOURCE=page -D OUTPUT=file -D DATE=... -D VERSION=... -P
file(READ ${SOURCE} page)
set(heading "(^|\n)(\\.TH [^ \n]+ [0-9]+) \"[^\"\n]*\" \"[^\"\n]*\"")
if(NOT page MATCHES "${heading}")
    message(FATAL_ERROR "${SOURCE} has no .TH line with a date and a version")
endif()
string(REGEX REPLACE "${heading}" "\\1\\2 \"${DATE}\" \"${VERSION}\"" page "${page}")
file(WRITE ${OUTPUT} "${page}")
