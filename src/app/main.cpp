#include <cstdio>

int main() {
    std::puts("Kestrova: the window arrives with the shell.");
    return 0;
}
