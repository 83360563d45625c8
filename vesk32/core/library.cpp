#include "library.h"

namespace vesk32 {

Library &Library::instance()
{
    static Library *const library = new Library;
    return *library;
}

} // namespace vesk32
