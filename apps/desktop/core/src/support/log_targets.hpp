/*
 * Names to pass to pw::logger as targets. The "::" separators carry meaning: log_level_for matches
 * directives at those boundaries, so a directive for a parent path also covers its children.
 */
#pragma once
// The log targets: the module paths the log lines carry, one table for the sources that log
// and the tests that read the lines.
#include <string_view>

namespace pw::log_targets {

// A directive for this path also covers kRepositories, unless a longer one names the repositories.
inline constexpr std::string_view kDatabase = "pondwisp_desktop_lib::db";
inline constexpr std::string_view kRepositories = "pondwisp_desktop_lib::db::repositories";
inline constexpr std::string_view kCertService = "pondwisp_desktop_lib::services::cert_service";
inline constexpr std::string_view kRoutesService = "pondwisp_desktop_lib::services::routes_service";
inline constexpr std::string_view kProxyService = "pondwisp_desktop_lib::services::proxy_service";
inline constexpr std::string_view kTunnelClient = "pondwisp_desktop_lib::services::tunnel_client";
inline constexpr std::string_view kTunnelManager = "pondwisp_desktop_lib::services::tunnel_manager";
inline constexpr std::string_view kWebhookService = "pondwisp_desktop_lib::services::webhook_service";
// Sits beside the services path, not below it, so a directive for kServices does not reach it.
inline constexpr std::string_view kUpdater = "pondwisp_desktop_lib::updater";
inline constexpr std::string_view kSystemSetup = "pondwisp_desktop_lib::services::system_setup";
// Parent of the service targets above: "pondwisp_desktop_lib::services=debug" also sets
// cert_service, proxy_service and the others below it, unless a longer directive matches.
inline constexpr std::string_view kServices = "pondwisp_desktop_lib::services";  // AppState
inline constexpr std::string_view kCommandsDomains = "pondwisp_desktop_lib::commands::domains";
inline constexpr std::string_view kCommandsPorts = "pondwisp_desktop_lib::commands::ports";
inline constexpr std::string_view kCommandsWebhooks = "pondwisp_desktop_lib::commands::webhooks";
inline constexpr std::string_view kCommandsSettings = "pondwisp_desktop_lib::commands::settings";
inline constexpr std::string_view kAssets = "pondwisp_desktop_lib::framework::assets";
inline constexpr std::string_view kPlugins = "pondwisp_desktop_lib::framework::plugins";
inline constexpr std::string_view kWindow = "pondwisp_desktop_lib::framework::window";

}  // namespace pw::log_targets
