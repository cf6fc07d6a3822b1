// The owner of the tests' precompiled header: built, never run.
int main() { return 0; }
