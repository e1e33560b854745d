// Regular expressions in RE2 syntax: compiling a pattern (parser in
// regex_parse.cpp, compiler in regex_compile.cpp); matching is in
// regex_match.cpp. Tested by tests/regex (regex_test.cpp and the RE2
// differential test).
#include "common/regex.h"

#include <stdexcept>

#include "common/regex_syntax.h"

namespace wl {

using namespace regex_detail;

Error Regex::compile(std::string_view pattern, Regex& out) {
    auto prog = std::make_shared<Program>();
    prog->pattern = std::string(pattern);
    try {
        NodePtr tree = parse(pattern, prog->ncap);
        regex_detail::compile(*tree, *prog);
    } catch (const ParseError& e) {
        return newError("error parsing regexp: " + e.code + ": `" + e.expr + "`");
    } catch (const ProgramTooLarge&) {
        return newError("error parsing regexp: expression too large: `" + std::string(pattern) + "`");
    }
    out.prog_ = std::move(prog);
    return {};
}

Regex Regex::mustCompile(std::string_view pattern) {
    Regex r;
    if (Error err = compile(pattern, r))
        throw std::logic_error("regexp: Compile(" + std::string(pattern) + "): " + err.message());
    return r;
}

const std::string& Regex::pattern() const {
    static const std::string empty;
    return prog_ ? prog_->pattern : empty;
}

int Regex::numSubexp() const { return prog_ ? prog_->ncap : 0; }

}  // namespace wl
