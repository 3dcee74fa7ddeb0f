#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvidane %s\n", KORVIDANE_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: korvidane [--version]\n");
    return 0;
}
