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
// It allocates: POSIX promises only async-signal-safe calls in the child of
// a threaded process, but glibc's fork leaves malloc usable there.
void Library::startAfreshInChild()
{
    Library *&library = current();
    library = new Library(library);
}

} // namespace vesk32
