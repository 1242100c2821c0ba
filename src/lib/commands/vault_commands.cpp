/*
 * Adapts the credential vault's operations to the command table's signatures. Each command wraps
 * its arguments in a lambda and hands it to with_vault. with_vault takes the credential store from
 * the application's managed state and builds a VaultEnv from the store, the data folder, the app
 * identifier and an event emitter. It then runs the operation and wraps the resulting string as
 * JsonText for the reply.
 */
#include "lib/commands/vault_commands.h"

#include "credential_vault/commands.h"
#include "platform/credstore/credential_store.h"

namespace quorlin::shell::commands {
namespace {

template <class F>
Result<binding::JsonText> with_vault(const platform::AppHandle& app, F&& operation) {
  // No store in managed state fails the command before any vault code runs.
  std::shared_ptr<platform::CredentialStore> store = app.try_state<platform::CredentialStore>();
  if (!store) return fail("Credential vault unavailable");
  std::optional<std::filesystem::path> data_dir;
  // An empty data path becomes nullopt, so the vault receives no folder rather than an empty path.
  if (!app.dirs().data.empty()) data_dir = app.dirs().data;
  // The emitter holds app by reference, which is valid only while with_vault runs; env does not
  // outlive this call. The result of emit is discarded.
  const vault::VaultEnv env{*store, std::move(data_dir), app.info().identifier,
                            [&app](std::string_view event, const nlohmann::json& payload) {
                              (void)app.emit(std::string(event), platform::OrderedJson(payload));
                            }};
  Result<std::string> reply = operation(env);
  // The operation's error text is passed on unchanged as the command's failure.
  if (!reply) return fail(std::move(reply).error());
  return binding::JsonText{std::move(reply).value()};
}

}  // namespace

Result<binding::JsonText> credential_store_read(const platform::AppHandle& app) {
  return with_vault(app, [](const vault::VaultEnv& env) { return vault::credential_store_read(env); });
}

Result<binding::JsonText> credential_store_write(const platform::AppHandle& app,
                                                 const std::optional<std::string>& expected_revision,
                                                 const nlohmann::json& data) {
  return with_vault(app, [&](const vault::VaultEnv& env) {
    return vault::credential_store_write(env, expected_revision, data);
  });
}

Result<binding::JsonText> credential_account_removal_begin(const platform::AppHandle& app,
                                                           const std::optional<std::string>& expected_revision,
                                                           const std::string& account_id,
                                                           const std::optional<std::string>& login_family_id,
                                                           const std::string& operation_id) {
  return with_vault(app, [&](const vault::VaultEnv& env) {
    return vault::credential_account_removal_begin(env, expected_revision, account_id, login_family_id,
                                                   operation_id);
  });
}

Result<binding::JsonText> credential_account_removal_complete(const platform::AppHandle& app,
                                                              const std::string& operation_id) {
  return with_vault(app, [&](const vault::VaultEnv& env) {
    return vault::credential_account_removal_complete(env, operation_id);
  });
}

}  // namespace quorlin::shell::commands
