// Everything the ELF check must catch, in one program: heap, the C++ and math
// runtimes, no stack protector or fortify, a 32-bit time_t on a 32-bit
// target, and (from its link flags) no PIE, no RELRO, lazy binding and an
// executable stack.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char **argv)
{
	char buf[64];
	strcpy(buf, argv[0]);
	std::string *s = new std::string(buf);
	void *p = malloc(static_cast<size_t>(argc) * 16);
	volatile double x = argc;
	printf("%s %p %f %ld\n", s->c_str(), p, cos(x), static_cast<long>(time(nullptr)));
	free(p);
	delete s;
	return 0;
}
