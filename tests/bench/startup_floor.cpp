// The least a program linked like ferrolatch-proof costs to start: the same
// shared libraries (the C++ runtime and libplist), a line on standard error,
// exit 64. The start-up benchmark runs it beside the product's usage error.
#include <plist/plist.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    // A real call keeps libplist among the libraries loaded at start; it
    // never runs.
    if (argc > 1000)
        plist_free(plist_new_dict());
    std::string line = std::string(argv[0]) + ": usage\n";
    std::fputs(line.c_str(), stderr);
    return 64;
}
