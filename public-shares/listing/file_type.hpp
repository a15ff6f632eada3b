// The Polish type name and the icon class shown beside a file's name.
#pragma once

#include <string>
#include <string_view>

namespace torvex::publicshares::listing {

struct FileType {
  std::string Name;       // "Dokument PDF", "Plik STL", "Plik"
  std::string IconClass;  // "pdf", "cad", "document"
  friend bool operator==(const FileType&, const FileType&) = default;
};

// By the extension of the name's last element (from its last ".", lower-cased).
FileType listingFileType(std::string_view name);

}  // namespace torvex::publicshares::listing
