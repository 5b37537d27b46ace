#include "carried/apis/dataplane/webhook_support.h"

#include "base/text.h"
#include "carried/apis/dataplane/checks.h"
#include "platform/kube/meta/label_selector.h"

namespace sentrel::apis::dataplane::webhook_support {

namespace meta = platform::kube::meta;

std::string LabelEquals(std::string_view suffix, const std::string& value) {
  return meta::Requirement(AnnotationKey(suffix), meta::SelectorOperator::kEquals, {value})
      .String();
}

std::string RegionLabels(const std::string& organization_id, const std::string& project_id,
                         const std::string& cloud_provider, const std::string& location) {
  return meta::Selector::FromSet({
                                     {AnnotationKey("organization-id"), organization_id},
                                     {AnnotationKey("project-id"), project_id},
                                     {AnnotationKey("cloud-provider"), cloud_provider},
                                     {AnnotationKey("location"), location},
                                 })
      .String();
}

std::string BackQuote(std::string_view s) {
  bool plain = IsValidUTF8(s) && s.find("\xEF\xBB\xBF") == std::string_view::npos;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '`' || (u < ' ' && c != '\t')) plain = false;
  }
  if (!plain) return Quote(s);
  return "`" + std::string(s) + "`";
}

}  // namespace sentrel::apis::dataplane::webhook_support
