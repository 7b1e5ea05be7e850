// The signature of an update archive: the text of a .minisig file (parse_signature_file), and the
// same file as the manifest carries it, in Base64, through the whole check (verify_signature).
#include <string>

#include "../unit/update/test_only.hpp"
#include "fuzz_check.hpp"
#include "support/base64.hpp"
#include "update/minisign.hpp"

namespace {

using namespace tarnik;

// A key of the corpus's own: the signatures in the corpus were made with it over kArchive, so
// valid files reach the cryptographic checks and their mutations fail in each of them.
constexpr std::string_view kPublicKey = "RWQw8L7IX8K7XCGNdt6pplAtjsLL7+XqDLhA3+8S8tybkpesn7LQ3VV/";
constexpr std::string_view kArchive = "fuzz archive\n";

std::string signature_file(const MinisignSignature& sig) {
    std::vector<std::uint8_t> packed(sig.algorithm.begin(), sig.algorithm.end());
    packed.insert(packed.end(), sig.key_id.begin(), sig.key_id.end());
    packed.insert(packed.end(), sig.signature.begin(), sig.signature.end());
    return "untrusted comment: x\n" + base64_encode(packed) + "\ntrusted comment: " + sig.trusted_comment + "\n" +
           base64_encode(sig.global_signature) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    const auto sig = parse_signature_file(text);
    // What was read is all there is to a signature: written out again, it reads the same. (A
    // comment ending in a carriage return cannot be written with a plain line feed after it.)
    if (sig && !sig->trusted_comment.ends_with('\r')) {
        FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
        const auto again = parse_signature_file(signature_file(*sig));
        FUZZ_CHECK(again && again->algorithm == sig->algorithm && again->key_id == sig->key_id &&
                   again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
                   again->global_signature == sig->global_signature);
    }

    // The whole check, with the file as the manifest carries it.
    const Status verdict = verify_signature(kArchive, base64_encode(std::span(data, size)), kPublicKey);
    if (!sig) FUZZ_CHECK(!verdict && verdict.error().text.starts_with("서명 "));
    if (verdict) FUZZ_CHECK(sig && sig->algorithm[0] == 'E' && sig->algorithm[1] == 'D');
    return 0;
}
