// Linked into every program of a ThreadSanitizer build (FOLIVO_SANITIZE=thread).
//
// Qt is not instrumented: its own threads (the pool that scales and converts images while a
// widget paints) hand allocations to each other under locks the checker cannot see, which reads
// as Qt racing with itself. So calls into the allocator from uninstrumented libraries go
// unchecked; every access our own code makes still is. A child that QProcess forks from a
// program whose threads run only execs its tool, so it may go on (the checker would stop it).
// TSAN_OPTIONS adds to these.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1:die_after_fork=0";
}
