#pragma once
// The update channel's public key as this build has it compiled in, kept where a tool reads it
// from the executable's file without running it.
#include <string_view>

namespace tarnik {

// The record lies in a section of its own, which the release tool reads: ".tarnik_update_key"
// in an ELF file, "__TEXT,__tarnik_ukey" in a Mach-O one, holding the key's text and a NUL. The
// tool refuses a bundle whose key is not the public half of the key it signs with, since that
// release could never verify the next one.
// The minisign public key (Base64) updates are verified with; empty in a build without one.
std::string_view compiled_update_public_key();

}  // namespace tarnik
