#pragma once

#include <optional>

#include "journal/Journal.h"
#include "payclient/WeChatPay.h"

namespace paydesk::cli {

// Records every exchange of the client in the user's journal of calls. A journal that cannot be
// opened or written is reported on standard error; the calls go on without it.
void RecordCallsInJournal(TWeChatPay& client);

// The newest refund application with this key that got no answer, as the user's journal has it
// (see journal::Journal::UnansweredRefund). A journal that cannot be read is reported on standard
// error and gives none.
std::optional<journal::Entry> UnansweredRefundInJournal(const journal::RefundKey& key);

}  // namespace paydesk::cli
