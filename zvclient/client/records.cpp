#include "zvclient/client/records.h"

#include <cmath>

namespace zvclient::client {

bool DeploymentStatus::Terminal() const {
  return value == "failed" || value == "running" || value == "cancelled" || value == "rolled_back";
}

bool DeploymentStatus::Succeeded() const { return value == "running"; }

std::vector<std::string> Application::DeploymentNames() const {
  std::vector<std::string> names;
  names.reserve(Deployments.size());
  for (const Deployment& d : Deployments) names.push_back(d.Name);
  return names;
}

bool Application::HasDeployment(const std::string& name) const {
  for (const Deployment& d : Deployments)
    if (d.Name == name) return true;
  return false;
}

double Credit::BurnCentsPerHour() const {
  if (Debits.empty()) return 0;
  double burned = 0;
  for (const Debit& d : Debits)
    if (d.AmountCents < 0) burned += -static_cast<double>(d.AmountCents);
  return burned / static_cast<double>(Debits.size());
}

std::optional<std::chrono::nanoseconds> Credit::Runway() const {
  double burn = BurnCentsPerHour();
  if (burn <= 0 || BalanceCents <= 0) return std::nullopt;
  double ns = static_cast<double>(BalanceCents) / burn * 3600e9;
  if (ns >= 9.2e18) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace zvclient::client
