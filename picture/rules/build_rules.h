// The guarantees the build description makes, checked on the built files:
// the executable and its debug file. The build runs every rule on what it
// has just linked (pelvarin-verify) before it calls the target built, and the
// build-rule tests run each rule on both word sizes: one set of rules.
#ifndef PELVARIN_PICTURE_BUILD_RULES_H
#define PELVARIN_PICTURE_BUILD_RULES_H

#include "picture/elf/disassembly.h"
#include "picture/elf/elf_image.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One broken guarantee, the flag that most likely broke it, and the name
// of the rule that found it.
struct BrokenGuarantee {
    BrokenGuarantee(std::string what_, std::string cause_, std::string rule_ = "")
        : what(std::move(what_)), cause(std::move(cause_)), rule(std::move(rule_))
    {
    }

    std::string what;   // e.g. "every function calls mcount at entry"
    std::string cause;  // e.g. "is -pg in CXXFLAGS?"; empty if no flag is known
    // e.g. "outside-calls": the rule's name, which run_rule fills in, or a
    // guarantee several rules share (the debug file's "debug-symbols" and
    // "debug-dwarf"); empty if not known.
    std::string rule;
    // What, with the cause in parentheses and the rule's name in brackets:
    // "every function calls mcount at entry (is -pg in CXXFLAGS?) [outside-calls]".
    std::string message() const;
};
using Findings = std::vector<BrokenGuarantee>;

// The program's own functions the rules hold to account: pelvarin's by
// default; a scene's from picture/scene_rules.
struct RuledFunctions {
    std::vector<std::string> all;        // every function of the program's own
    std::set<std::string> frameless;     // of them, those that set up no frame by design
    std::set<std::string> library;       // what they may call outside the program
    bool has(const std::string &name) const;
};
// pelvarin's: every function keeps a frame.
const RuledFunctions &pelvarin_functions();

// The built files, read once for every rule.
class BuiltProgram {
public:
    BuiltProgram(const std::string &executable, const std::string &debug_file,
                 const RuledFunctions &functions = pelvarin_functions());

    const std::string &executable() const { return executable_; }
    const std::string &debug_file() const { return debug_file_; }
    const ElfImage &exe() const { return exe_; }
    const ElfImage &debug() const { return debug_; }
    // objdump's decoding, cut by the debug file's symbol table; read on
    // first use.
    const Disassembly &code() const;
    const RuledFunctions &functions() const { return functions_; }

private:
    std::string executable_;
    std::string debug_file_;
    ElfImage exe_;
    ElfImage debug_;
    mutable std::unique_ptr<Disassembly> code_;
    RuledFunctions functions_;
};

Findings check_stripped_executable(const BuiltProgram &p);
Findings check_build_id_and_debug_link(const BuiltProgram &p);
// DWARF 5, uncompressed; position-independent exactly on x86_64.
Findings check_debug_file_form(const BuiltProgram &p);
Findings check_unwind_entries(const BuiltProgram &p);
Findings check_unwind_rows(const BuiltProgram &p);
Findings check_dynamic_symbols(const BuiltProgram &p);
Findings check_debug_names(const BuiltProgram &p);
Findings check_debug_variables(const BuiltProgram &p);
// Every function but the frameless ones.
Findings check_frame_setup(const BuiltProgram &p);
Findings check_calls_between_levels(const BuiltProgram &p);
Findings check_outside_calls(const BuiltProgram &p);
Findings check_final_spin(const BuiltProgram &p);

struct BuildRule {
    // Short and stable, lower-case words joined by dashes ("frame-setup"):
    // printed with every finding of the rule, for users and scripts
    // (.ci/flag-matrix) to key on.
    std::string name;
    Findings (*check)(const BuiltProgram &);
};

// Every rule, in the order the build reports them.
const std::vector<BuildRule> &build_rules();

// Runs one rule, its name the rule of each finding that names none; a
// rule that cannot be checked (a file unreadable, a function missing)
// reports that as its broken guarantee.
Findings run_rule(const BuildRule &rule, const BuiltProgram &p);
Findings run_rule(const std::string &name, const std::function<Findings(const BuiltProgram &)> &check,
                  const BuiltProgram &p);

#endif
