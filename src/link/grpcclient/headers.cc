#include "link/grpcclient/headers.h"

#include <grpcpp/support/interceptor.h>

#include <algorithm>

#include "link/grpccall/call_context.h"

namespace sentrel::link::grpcclient {
namespace {

class HeaderInterceptor : public grpc::experimental::Interceptor {
 public:
  HeaderInterceptor(const HeaderSettings* settings, bool dispatch)
      : settings_(settings), dispatch_(dispatch) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      const HeaderSettings& s = *settings_;
      const std::string& scope_header = s.scope_header;
      if (!scope_header.empty() && md->find(scope_header) == md->end()) {
        std::string scope = !s.project_id.empty() ? s.project_id : s.default_scope;
        bool spiffe_dispatch = dispatch_ && s.spiffe_enabled;
        if (!scope.empty() && !spiffe_dispatch) md->emplace(scope_header, scope);
      }
      if (!s.access_key.empty() && !s.access_key_header.empty()) {
        md->emplace(s.access_key_header, s.access_key);
      }
      if (dispatch_ && !s.location_id.empty() && !s.location_header.empty()) {
        md->emplace(s.location_header, s.location_id);
      }
    }
    methods->Proceed();
  }

 private:
  const HeaderSettings* settings_;
  bool dispatch_;
};

// The settings with their header names as metadata keys, once: an illegal
// name fails here, when the channel is built, not in a call.
HeaderSettings Keyed(HeaderSettings s) {
  for (std::string* name : {&s.scope_header, &s.access_key_header, &s.location_header}) {
    if (!name->empty()) *name = link::grpccall::MetadataKey(*name);
  }
  return s;
}

class HeaderInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit HeaderInterceptorFactory(HeaderSettings settings)
      : settings_(Keyed(std::move(settings))) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    bool dispatch = info->method() != nullptr && std::string(info->method()) == kDispatchMethod;
    return new HeaderInterceptor(&settings_, dispatch);
  }

 private:
  const HeaderSettings settings_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewHeaderInterceptorFactory(
    HeaderSettings settings) {
  return std::make_unique<HeaderInterceptorFactory>(std::move(settings));
}

namespace {

class FixedHeaderInterceptor : public grpc::experimental::Interceptor {
 public:
  FixedHeaderInterceptor(const std::string* name, const std::string* value)
      : name_(name), value_(value) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace(*name_, *value_);
    }
    methods->Proceed();
  }

 private:
  const std::string* name_;
  const std::string* value_;
};

class FixedHeaderFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  FixedHeaderFactory(std::string name, std::string value)
      : name_(link::grpccall::MetadataKey(name)), value_(std::move(value)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    return new FixedHeaderInterceptor(&name_, &value_);
  }

 private:
  const std::string name_;
  const std::string value_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewFixedHeaderInterceptorFactory(std::string name, std::string value) {
  return std::make_unique<FixedHeaderFactory>(std::move(name), std::move(value));
}

}  // namespace sentrel::link::grpcclient
