// Linked against the program's outside libraries only, so the build can list them before the program exists.
int main() {
    return 0;
}
