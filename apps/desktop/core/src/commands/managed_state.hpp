#pragma once
// The managed objects that command bodies receive by type.
#include <optional>

#include "commands/app_state.hpp"
#include "certs/cert_service.hpp"
#include "webhook/webhook_service.hpp"
#include "support/async_lock.hpp"

namespace pw {

// The certificate service once initialised; empty until then.
using CertServiceState = RwLock<std::optional<CertService>>;
// The webhook receiver and its endpoint map.
using WebhookServiceState = RwLock<WebhookService>;

}  // namespace pw
