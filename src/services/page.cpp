#include "services/page.h"

#include "config/settings.h"
#include "host/pending.h"

void pageOperator() {
  // A local logon is the operator: there is nobody to page.
  if (settings.localLogon) return;
  commandNotAvailable("Paging the operator");
}
