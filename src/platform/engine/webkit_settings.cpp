// The WebKitSettings of one view: the engine's settings first, then the browser's own. A
// browser setting left unset keeps WebKit's value.
#include "platform/engine/webkit_internal.h"

namespace kestrune::engine {

namespace {

// Only a value that is present reaches the setter, and true or false is turned into TRUE or FALSE;
// any WebKitSettings setter that takes one gboolean fits the function pointer.
void SetIfGiven(WebKitSettings* settings, const std::optional<bool>& value, void (*setter)(WebKitSettings*, gboolean)) {
  if (value) setter(settings, *value ? TRUE : FALSE);
}

// Preferences WebKitGTK offers only as features, found by their identifier.
void SetFeatureIfGiven(WebKitSettings* settings, const char* identifier, const std::optional<bool>& value) {
  if (!value) return;
  // Every call fetches and walks the whole feature list, and g_autoptr frees it on return; the
  // first feature whose identifier matches exactly is set, and the loop stops there.
  g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, *value ? TRUE : FALSE);
      found = true;
      break;
    }
  }
  // A missing feature is only logged, so the view is still built with the other settings.
  if (!found) g_debug("browser setting %s not applied: this WebKit has no such feature", identifier);
}

}  // namespace

WebKitSettings* NewViewSettings(const EngineSettings& engine, const BrowserSettings& browser) {
  WebKitSettings* settings = webkit_settings_new();
  if (!engine.user_agent.empty()) webkit_settings_set_user_agent(settings, engine.user_agent.c_str());
  // Only two policies are possible here, ALWAYS or NEVER, chosen by engine.enable_gpu.
  webkit_settings_set_hardware_acceleration_policy(settings, engine.enable_gpu
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_smooth_scrolling(settings, engine.smooth_scrolling);
  webkit_settings_set_enable_media_stream(settings, engine.enable_media_stream);
  webkit_settings_set_enable_developer_extras(settings, engine.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

  SetIfGiven(settings, browser.javascript, &webkit_settings_set_enable_javascript);
  SetIfGiven(settings, browser.javascript_open_windows, &webkit_settings_set_javascript_can_open_windows_automatically);
  SetIfGiven(settings, browser.javascript_access_clipboard, &webkit_settings_set_javascript_can_access_clipboard);
  // After the clipboard setting, which turns DOM paste on or off with it.
  SetFeatureIfGiven(settings, "DOMPasteAllowed", browser.javascript_dom_paste);
  SetIfGiven(settings, browser.image_loading, &webkit_settings_set_auto_load_images);
  SetFeatureIfGiven(settings, "ShrinksStandaloneImagesToFit", browser.image_shrink_standalone_to_fit);
  SetIfGiven(settings, browser.text_area_resize, &webkit_settings_set_enable_resizable_text_areas);
  SetIfGiven(settings, browser.tab_to_links, &webkit_settings_set_enable_tabs_to_links);
  SetIfGiven(settings, browser.local_storage, &webkit_settings_set_enable_html5_local_storage);
  SetIfGiven(settings, browser.databases, &webkit_settings_set_enable_html5_database);
  SetIfGiven(settings, browser.webgl, &webkit_settings_set_enable_webgl);
  // An empty encoding leaves WebKit's default charset.
  if (!browser.default_text_encoding.empty()) {
    webkit_settings_set_default_charset(settings, browser.default_text_encoding.c_str());
  }
  // These two settings are checked only to log that they were not applied; nothing in the settings
  // changes.
  if (browser.javascript_close_windows)
    g_debug("browser setting javascript-close-windows not applied: no WebKit setting");
  if (browser.do_not_track) g_debug("do-not-track not applied: WebKit sends no such header");
  return settings;
}

void ApplyViewBackground(WebKitWebView* view, const BrowserSettings& browser) {
  if (!browser.background_color) return;
  const uint32_t argb = *browser.background_color;
  // The colour is packed as ARGB, and GdkRGBA wants red, green, blue, alpha, so alpha comes from
  // the top byte. For example, 0x80FF0000 gives red 1.0, green 0, blue 0 and alpha 128/255, about
  // 0.502.
  GdkRGBA colour{((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                 ((argb >> 24) & 0xFF) / 255.0};
  webkit_web_view_set_background_color(view, &colour);
}

}  // namespace kestrune::engine
