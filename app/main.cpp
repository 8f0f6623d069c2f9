// Wires the real platform and starts the shell.
#include <cstdio>

int main(int, char**) {
    std::fprintf(stderr, "Lumenreach Plugin Manager: the desktop shell is not wired yet.\n");
    return 1;
}
