// The one list of route modules; each feature adds its module here.
#include "dev_backend.h"

// Gathers the registration functions of the feature modules into one table that other code can
// walk to install the routes. They are declared here by hand, so a new module needs both a
// declaration and an entry in the table; with the declaration alone the code still compiles, but
// the module is left out of the list.
void addBaseRoutes(DevBackend& backend);
void addAppConfigRoutes(DevBackend& backend);
void addDeviceRoutes(DevBackend& backend);
void addAccountRoutes(DevBackend& backend);
void addSubscriptionRoutes(DevBackend& backend);
void addProfilesRoutes(DevBackend& backend);
void addConnectivityRoutes(DevBackend& backend);
void addTelemetryRoutes(DevBackend& backend);
void addDeeplinkRoutes(DevBackend& backend);
void addSupportRoutes(DevBackend& backend);
void addPaymentRoutes(DevBackend& backend);
void addAnnouncementRoutes(DevBackend& backend);
void addUpdateRoutes(DevBackend& backend);
void addFeedbackRoutes(DevBackend& backend);
void addSelfTestRoutes(DevBackend& backend);
void addScanRoutes(DevBackend& backend);

const std::vector<DevRouteModule>& defaultRouteModules()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::vector<DevRouteModule> modules = {
        &addBaseRoutes,
        &addAppConfigRoutes,
        &addDeviceRoutes,
        &addAccountRoutes,
        &addSubscriptionRoutes,
        &addProfilesRoutes,
        &addConnectivityRoutes,
        &addTelemetryRoutes,
        &addDeeplinkRoutes,
        &addSupportRoutes,
        &addPaymentRoutes,
        &addAnnouncementRoutes,
        &addUpdateRoutes,
        &addFeedbackRoutes,
        &addSelfTestRoutes,
        &addScanRoutes,
    };
    return modules;
}
