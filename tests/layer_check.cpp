// The program the layer checks link a layer's objects into: it runs
// nothing; that it links at all is the check.
int main() { return 0; }
