// Test child for the converter layer. Prints each argument as the C runtime read it from
// the command line, one per line; with "--stdin FILE" it copies its standard input into
// FILE up to a "q" or the end, then leaves with status 7.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--stdin") == 0) {
        std::FILE* f = std::fopen(argv[2], "wb");
        if (!f) return 1;
        int c;
        while ((c = std::getchar()) != EOF && c != 'q') std::fputc(c, f);
        std::fclose(f);
        return 7;
    }
    for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
}
