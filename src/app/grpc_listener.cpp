// The module rowferry-rpc.so: the RPC listener over gRPC.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>

#include "app/rpc_listener.h"

namespace rowferry::app {
namespace {

class GrpcListener final : public Listener {
  public:
    bool Start(const std::string& address) {
        grpc::ServerBuilder builder;
        int selected = 0;
        // gRPC refuses to start without a service: the generic one answers
        // every call "unimplemented", as a server without services does.
        builder.RegisterCallbackGenericService(&noServices_);
        // A port in use must fail, not be shared with its holder.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selected);
        server_ = builder.BuildAndStart();
        return server_ && selected != 0;
    }
    void Wait() override { server_->Wait(); }
    void Shutdown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  private:
    grpc::CallbackGenericService noServices_;
    std::unique_ptr<grpc::Server> server_;
};

}  // namespace
}  // namespace rowferry::app

extern "C" __attribute__((visibility("default"))) rowferry::app::Listener* rowferry_rpc_listen(
    const char* address) {
    auto listener = std::make_unique<rowferry::app::GrpcListener>();
    if (!listener->Start(address)) return nullptr;
    return listener.release();
}
