#include "core/api/grpc/internal/call_cmd/set_qel_log_level.h"

#include "base/logger_configurator.h"

namespace qel::core::api::call_cmd {

namespace internal = protocol::qel::api::internal;

Result SetQelLogLevel::DoProcess(std::shared_ptr<ICallData>, IApiClient*, const internal::LogLevel& request,
                                 google::protobuf::Empty&) {
    const int level = static_cast<int>(request.logleveltype());
    LOG(INFO) << "API CALL: SET LOG LEVEL" << level;

    // Empty sets: only the two switches change, every other setting of the loggers stays.
    LoggerConfigurator configurator;
    const auto apply = [&configurator](el::Level which, bool enabled) {
        configurator.SetLevelEnabled(which, enabled);
        configurator.ApplyConfiguration();
    };
    switch (level) {
        case internal::LOG_LEVEL_ZERO:
            apply(el::Level::Debug, false);
            apply(el::Level::Trace, false);
            break;
        case internal::LOG_LEVEL_ONE:
            apply(el::Level::Trace, true);
            apply(el::Level::Debug, false);
            break;
        case internal::LOG_LEVEL_TWO:
            apply(el::Level::Trace, true);
            apply(el::Level::Debug, true);
            break;
        default:
            apply(el::Level::Trace, false);
            apply(el::Level::Debug, false);
            break;
    }
    return {true, grpc::Status::OK};
}

}  // namespace qel::core::api::call_cmd
