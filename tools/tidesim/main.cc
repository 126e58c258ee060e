// tidesim: plays the publishing software for demos, tests and benchmarks.
int main() { return 0; }
