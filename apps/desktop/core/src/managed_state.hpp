#pragma once
// The managed objects that command bodies receive by type.
#include <optional>

#include "app_state.hpp"
#include "services/cert_service.hpp"
#include "services/webhook_service.hpp"
#include "support/async_lock.hpp"

namespace pw {

// The certificate service once initialised; empty until then.
using CertServiceState = RwLock<std::optional<CertService>>;
// The webhook receiver and its endpoint map.
using WebhookServiceState = RwLock<WebhookService>;

}  // namespace pw
