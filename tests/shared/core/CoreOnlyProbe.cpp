// Linked with the whole engine client, VM library and core for core-only-links to read; never run.
int main() {
    return 0;
}
