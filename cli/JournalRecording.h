#pragma once

#include "payclient/WeChatPay.h"

namespace paydesk::cli {

// Records every exchange of the client in the user's journal of calls. A journal that cannot be
// opened or written is reported on standard error; the calls go on without it.
void RecordCallsInJournal(TWeChatPay& client);

}  // namespace paydesk::cli
