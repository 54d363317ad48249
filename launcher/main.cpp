/* Placeholder entry; the launcher's entry replaces it. */
int main() { return 1; }
