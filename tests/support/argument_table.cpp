/*
 * Holds the tables that drive the command-line tests. refused_lines() pairs argument lists with
 * the kind of refusal expected, and refusal_output() turns that kind into the status and text to
 * compare with. spellings() works the other way round: each entry is a function that builds an
 * argument list from a pid and a signal number. Both tables are static locals, built on the first
 * call and handed out by reference.
 */
#include "argument_table.h"

#include <cerrno>
#include <cstring>

RefusalOutput refusal_output(Refusal refusal)
{
    // The C library's own wording of ERANGE goes into the expected text, so no spelling of it is
    // fixed here.
    const std::string range_error = std::string(": ") + std::strerror(ERANGE) + "\n";
    switch (refusal) {
    case Refusal::usage:
        return {0, "Usage: pelvarin <pid> <signal>\n", ""};
    case Refusal::bad_pid:
        return {1, "", "Invalid pid" + range_error};
    case Refusal::bad_signal:
        return {1, "", "Invalid signal" + range_error};
    }
    // Reached only with a value outside the three enumerators. A process cannot exit with status
    // -1, so such a result matches no real run.
    return {-1, "", ""};
}

const std::vector<RefusedLine> &refused_lines()
{
    static const std::vector<RefusedLine> all = {
        {{}, Refusal::usage},
        {{"1"}, Refusal::usage},
        {{"--help"}, Refusal::usage},
        {{"99999999999999999999"}, Refusal::usage},  // never converted
        {{"4294967296", "0"}, Refusal::bad_pid},
        {{"-4294967296", "0"}, Refusal::bad_pid},
        {{"18446744073709551615", "0"}, Refusal::bad_pid},
        {{"18446744073709551616", "0"}, Refusal::bad_pid},
        {{"-18446744073709551615", "0"}, Refusal::bad_pid},
        {{" -99999999999999999999999", "0"}, Refusal::bad_pid},
        {{"4294967296", "4294967296"}, Refusal::bad_pid},  // the second is never looked at
        {{"1", "4294967296"}, Refusal::bad_signal},
        {{"1", "-4294967296"}, Refusal::bad_signal},
        {{"1", "18446744073709551615"}, Refusal::bad_signal},
        {{"1", "-18446744073709551615"}, Refusal::bad_signal},
    };
    return all;
}

namespace {

std::string text(uint32_t n) { return std::to_string(n); }
// The negative number that wraps to n in 32 bits.
std::string wrapped(uint32_t n) { return "-" + std::to_string((uint64_t{1} << 32) - n); }

}  // namespace

const std::vector<Spelling> &spellings()
{
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Spelling.
    static const std::vector<Spelling> all = {
        {"plain", [](uint32_t p, uint32_t s) { return std::vector<std::string>{text(p), text(s)}; }},
        {"leading white space",
         [](uint32_t p, uint32_t s) { return std::vector<std::string>{" \t\n\v\f\r" + text(p), "\t" + text(s)}; }},
        {"a plus sign", [](uint32_t p, uint32_t s) { return std::vector<std::string>{"+" + text(p), "+" + text(s)}; }},
        {"leading zeros",
         [](uint32_t p, uint32_t s) {
             return std::vector<std::string>{"0000000000000000000000" + text(p), "000" + text(s)};
         }},
        {"what follows the digits",
         [](uint32_t p, uint32_t s) { return std::vector<std::string>{text(p) + "x", text(s) + " 9"}; }},
        {"the 32-bit wrap of a negative number",
         [](uint32_t p, uint32_t s) { return std::vector<std::string>{wrapped(p), wrapped(s)}; }},
        {"arguments beyond the two",
         [](uint32_t p, uint32_t s) {
             return std::vector<std::string>{text(p), text(s), "junk", "99999999999999999999"};
         }},
    };
    return all;
}
