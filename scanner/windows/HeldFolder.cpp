// Folders held by path: listed with a directory iterator and reached by name,
// as the walk always did on Windows. Identities are unknown here, so nothing
// is compared; the actions hold their own handles (windows/ObjectActions.cpp).
#include "scanner/HeldFolder.h"

namespace fs = std::filesystem;

namespace {

// The iterator, and whether its current entry was handed out already.
struct Listing {
  fs::directory_iterator it;
  bool advance = false;
};

Listing* ListingOf(void* listing) { return static_cast<Listing*>(listing); }

// The entry's own type, a link never followed; the listing gives most of them.
FolderEntry::Type OwnType(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec)) return FolderEntry::Link;
  if (!ec) {
    if (entry.is_directory(ec)) return FolderEntry::Folder;
    if (!ec && entry.is_regular_file(ec)) return FolderEntry::Regular;
    if (!ec) return FolderEntry::Other;
  }
  const fs::file_status status = entry.symlink_status(ec);
  if (fs::is_symlink(status)) return FolderEntry::Link;
  if (fs::is_directory(status)) return FolderEntry::Folder;
  if (fs::is_regular_file(status)) return FolderEntry::Regular;
  return fs::exists(status) ? FolderEntry::Other : FolderEntry::Unknown;
}

}  // namespace

FileIdentity IdentityOfPath(const fs::path&) { return FileIdentity(); }

HeldFolder::~HeldFolder() { delete ListingOf(m_listing); }

std::shared_ptr<HeldFolder> HeldFolder::OpenRoot(const fs::path& path, std::error_code& ec) {
  std::shared_ptr<HeldFolder> folder(new HeldFolder);
  folder->m_path = path;
  Listing* listing = new Listing;
  folder->m_listing = listing;
  listing->it = fs::directory_iterator(path, ec);
  if (ec) return nullptr;
  return folder;
}

std::shared_ptr<HeldFolder> HeldFolder::OpenHolderOf(const fs::path& path, fs::path& name,
                                                     std::error_code& ec) {
  ec.clear();
  std::shared_ptr<HeldFolder> folder(new HeldFolder);
  folder->m_path = path.parent_path();
  name = path.filename();
  return folder;
}

std::shared_ptr<HeldFolder> HeldFolder::OpenChild(const std::shared_ptr<HeldFolder>& parent,
                                                  const fs::path& name, std::error_code& ec) {
  std::shared_ptr<HeldFolder> folder(new HeldFolder);
  folder->m_path = parent->m_path / name;
  folder->m_name = name;
  folder->m_parent = parent;
  Listing* listing = new Listing;
  folder->m_listing = listing;
  listing->it = fs::directory_iterator(folder->m_path, ec);
  if (ec) return nullptr;
  return folder;
}

bool HeldFolder::Next(FolderEntry& entry, std::error_code& ec) {
  ec.clear();
  Listing* listing = ListingOf(m_listing);
  if (listing == nullptr) return false;
  if (listing->advance) {
    listing->advance = false;
    listing->it.increment(ec);
    if (ec) return false;
  }
  if (listing->it == fs::directory_iterator()) return false;
  listing->advance = true;
  entry = FolderEntry();
  entry.name = listing->it->path().filename();
  entry.type = OwnType(*listing->it);
  return true;
}

bool HeldFolder::Examine(const fs::path& name, FileIdentity& identity, uint64_t& size,
                         bool& regular) const {
  std::error_code ec;
  const fs::path path = m_path / name;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return false;
  identity = FileIdentity();
  regular = fs::is_regular_file(status);
  size = regular ? uint64_t(fs::file_size(path, ec)) : 0;
  if (ec) size = 0;
  return true;
}

bool HeldFolder::StillInPlace() const { return true; }

std::shared_ptr<HeldFolder> OpenQuarantineFolder(const fs::path& path, std::string& reason,
                                                 bool& uncreated) {
  reason.clear();
  uncreated = false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    fs::create_directories(path, ec);
    if (ec) {
      reason = ec.message();
      uncreated = true;
      return nullptr;
    }
  }
  if (!fs::is_directory(fs::status(path, ec))) {
    reason = "Not a directory";
    return nullptr;
  }
  std::shared_ptr<HeldFolder> folder(new HeldFolder);
  folder->m_path = path;
  return folder;
}
