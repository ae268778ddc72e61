// Reading the signed document records and writing the parts the launcher copies into its
// own records.
#include "ravn-core/documents/documents.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ravn {

namespace {

constexpr json::Variant<DocKind> kDocKinds[] = {{"game", DocKind::Game},
                                                {"channel", DocKind::Channel},
                                                {"pointer", DocKind::Pointer},
                                                {"release", DocKind::Release}};

constexpr json::Variant<Category> kCategories[] = {{"game", Category::Game},
                                                   {"software", Category::Software}};

}  // namespace

std::string_view doc_kind_name(DocKind kind) { return json::enum_name(kind, kDocKinds); }

std::string_view category_name(Category category) { return json::enum_name(category, kCategories); }

bool read_file_list(json::Reader& r, std::vector<FileEntry>& out) {
  // Every entry in object form opens with "{", in array form with "[", so their count in
  // the rest of the document bounds the list (a hint only: quoted brackets count too). The
  // reservation stops at the largest list a manifest may have; a longer one grows as usual.
  constexpr std::size_t kMostReserved = 200'000;
  if (r.peek() == json::Type::array) {
    const std::string_view rest = r.rest();
    const std::size_t opens = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '{') +
                                                       std::count(rest.begin(), rest.end(), '['));
    out.reserve(std::min(opens, kMostReserved));
  }
  return json::read_value(r, out);
}

json::Result<ReleaseManifest> read_release_manifest(std::string_view bytes) {
  return json::read_document<ReleaseManifest>(bytes);
}
json::Result<GameDoc> read_game_doc(std::string_view bytes) { return json::read_document<GameDoc>(bytes); }
json::Result<ChannelDoc> read_channel_doc(std::string_view bytes) {
  return json::read_document<ChannelDoc>(bytes);
}
json::Result<PointerDoc> read_pointer_doc(std::string_view bytes) {
  return json::read_document<PointerDoc>(bytes);
}

nlohmann::ordered_json blob_ref_to_json(const BlobRef& blob) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sha256"] = blob.sha256.str();
  j["size"] = blob.size;
  if (blob.media_type)
    j["media_type"] = *blob.media_type;
  else
    j["media_type"] = nullptr;
  return j;
}

nlohmann::ordered_json artwork_to_json(const Artwork& artwork) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const auto image = [](const std::optional<BlobRef>& blob) -> nlohmann::ordered_json {
    if (!blob) return nullptr;
    return blob_ref_to_json(*blob);
  };
  j["icon"] = image(artwork.icon);
  j["banner"] = image(artwork.banner);
  j["background"] = image(artwork.background);
  j["logo"] = image(artwork.logo);
  return j;
}

nlohmann::ordered_json file_entry_to_json(const FileEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = entry.path;
  j["size"] = entry.size;
  j["sha256"] = entry.sha256.str();
  return j;
}

}  // namespace ravn

bool ravn::json::Value<ravn::DocKind>::read(Reader& r, DocKind& out) { return read_enum(r, out, kDocKinds); }

bool ravn::json::Value<ravn::Category>::read(Reader& r, Category& out) {
  return read_enum(r, out, kCategories);
}
