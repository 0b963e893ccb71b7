// A small tool of the tests' own, built for the tree's architecture, for grade-in-guest's test: linked
// with the shared C and C++ libraries, it prints one JSON snapshot of
// pelvarin's first worker (given its pid), three levels of bak_recursive
// with the counters that go with them; with "stale" after the pid, counters
// that do not.
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    const bool stale = argc > 2 && std::string(argv[2]) == "stale";
    std::cout << R"({"threads": [{"frames": [{"function": "bak_recursive"}, {"function": "bak_recursive"}, )"
                 R"({"function": "bak_recursive"}, {"function": "junction", "which": 0}, {"function": "inner_one"}, )"
                 R"({"function": "outer_one", "countdown": 12345}, {"function": "foo"}, {"function": null}]}], )"
                 R"("values": {"bak_recursive_count": )"
              << (stale ? 9 : 3) << R"(, "ret_count": 0}})" << "\n";
    return argc > 1 ? 0 : 2;
}
