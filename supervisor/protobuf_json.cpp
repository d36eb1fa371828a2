#include "supervisor/protobuf_json.h"

#include <easylogging++.h>
#include <google/protobuf/util/json_util.h>

#include <string>

namespace qel::supervisor {

nlohmann::json ProtobufToJson(const google::protobuf::Message& message) {
    std::string text;
    const auto status = google::protobuf::util::MessageToJsonString(message, &text);
    if (!status.ok()) {
        LOG(ERROR) << "Failed printing " << message.GetTypeName() << " as JSON: " << status.ToString();
        return nullptr;
    }
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace qel::supervisor
