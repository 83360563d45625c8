#include "library.h"

#include <pthread.h>

namespace vesk32 {

Library &Library::instance()
{
    return *current();
}

Library *&Library::current()
{
    static Library *library = [] {
        pthread_atfork(nullptr, nullptr, startAfreshInChild);
        return new Library;
    }();
    return library;
}

// Runs in a forked child, on its one thread, before fork() returns there.
void Library::startAfreshInChild()
{
    Library *&library = current();
    library = new Library(library);
}

} // namespace vesk32
