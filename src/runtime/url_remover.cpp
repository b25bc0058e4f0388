/*
 * Deletes every match of the shared URL regex from the text.
 */
#include "runtime/url_remover.h"

#include "runtime/runtime_globals.h"

namespace kestrune {

std::string TUrlRemover::RemoveUrls(std::string_view text) { return UrlRegex().ReplaceAll(text, ""); }

}  // namespace kestrune
