# Writes a manual page with its heading's date and version (the .TH line's
# third and fourth fields) set to the release's, so that every page says
# the same. cmake -D SOURCE=page -D OUTPUT=file -D DATE=... -D VERSION=... -P
file(READ ${SOURCE} page)
string(REGEX REPLACE "(^|\n)(\\.TH [^ \n]+ [0-9]+) \"[^\"\n]*\" \"[^\"\n]*\"" "\\1\\2 \"${DATE}\" \"${VERSION}\""
       stamped "${page}")
if(stamped STREQUAL page AND NOT page MATCHES "\n?\\.TH [^ \n]+ [0-9]+ \"${DATE}\" \"${VERSION}\"")
    message(FATAL_ERROR "${SOURCE} has no .TH line with a date and a version")
endif()
file(WRITE ${OUTPUT} "${stamped}")
