// A program with one fault of the kind named by its argument, for the sanitizer build's
// check that every report lands in a file of its own under log_path:
//   ubsan  a signed overflow (UndefinedBehaviorSanitizer)
//   asan   a read of a freed heap block (AddressSanitizer)
// Built only in a CORVAN_SANITIZE tree; see sanitizer_report_check.cmake.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "ubsan") == 0) {
        volatile int largest = INT_MAX;
        const int sum = largest + argc;  // argc is 2: past INT_MAX
        std::printf("%d\n", sum);
        return 0;
    }
    if (std::strcmp(argv[1], "asan") == 0) {
        auto* block = static_cast<volatile char*>(std::malloc(8));
        block[0] = 1;
        std::free(const_cast<char*>(block));
        return block[argc - 2];  // argc is 2: the first byte, after the free
    }
    return 2;
}
