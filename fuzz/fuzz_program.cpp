// Bytes -> JSON -> Program: nothing but a type mismatch may escape, and a
// decoded program must agree with its document.
#include "errors.h"
#include "models.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_program: %s\n", what);
    // Aborting makes the fuzzer keep the input that led here.
    std::abort();
}

void check(const krova::Program &program, const nlohmann::ordered_json &document)
{
    // A missing or null list counts as no items; find also gives end() when the document is not an
    // object.
    const auto items = document.find("items");
    const qsizetype expectedItems
        = items == document.end() || items->is_null() ? 0 : qsizetype(items->size());
    if (program.items().size() != expectedItems)
        fail("item count differs from the document");
    // JSON text carries no NaN, so every number equals itself.
    if (!(program.revision() == program.revision())
        || !(program.rebootToken() == program.rebootToken()))
        fail("a number is unequal to itself");
    (void)program.rebootToken().toDouble();
    for (const auto &item : program.items()) {
        (void)item->effectiveDuration();
        const QString src = item->absoluteSrc();
        if (!src.startsWith(u"http://") && !src.startsWith(u"https://"))
            fail("absoluteSrc is not absolute");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // With exceptions off, malformed text comes back as a discarded value, so an exception from
    // decoding below cannot be mistaken for a syntax error.
    const auto document
        = nlohmann::ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return 0;
    krova::ProgramPtr program;
    try {
        // A type mismatch is the one accepted way to refuse a document; another exception type
        // leaves the function and counts as a crash.
        program = krova::Program::fromJson(document);
    } catch (const krova::TypeMismatchError &) {
        return 0;
    }
    if (!program)
        fail("fromJson returned no program");
    check(*program, document);
    return 0;
}
