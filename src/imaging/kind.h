// File kinds by extension, and the type hints handed to the decoder layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brisolt::imaging {

// Declaration order is the stored numbering 0..4.
enum class FileKind : std::uint8_t { Raw = 0, Image = 1, Heif = 2, Video = 3, Sidecar = 4 };

std::string_view to_string(FileKind kind);

namespace kind {

// The kind of a file by the extension of its last path component alone; none for any other
// extension. Never touches the file system.
std::optional<FileKind> classify(const std::filesystem::path& path);

// The type identifier the decoder layer is told for this file (raw formats and the HEIF family),
// or none. The texts are static.
std::optional<std::string_view> type_hint(const std::filesystem::path& path);

// The extension both functions compare, lower-cased by ASCII rules; none when the name has no
// extension, when it is not valid UTF-8, or when it is not 3 or 4 bytes long (no kind has such).
std::optional<std::string> extension(const std::filesystem::path& path);

}  // namespace kind
}  // namespace brisolt::imaging
