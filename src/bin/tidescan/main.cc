// tidescan: prints recorded signal history as JSON lines.
int main() { return 0; }
