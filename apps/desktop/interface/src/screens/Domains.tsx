// Local domains: the list, its filters, the form, switching, copying, opening and deleting.
import { Globe, Plus, Search, Trash2, X } from "lucide-react";
import { useMemo, useState } from "react";

import { ConfirmDialog } from "../components/ConfirmDialog";
import { DomainCard } from "../components/domains/DomainCard";
import { DomainFormDialog, type DomainFormValues } from "../components/domains/DomainFormDialog";
import { useToast } from "../components/Toast";
import { buttonClass, EmptyView, ScreenLoader } from "../components/ui";
import { useCreateDomain, useDeleteDomain, useDomains, useToggleDomain, useUpdateDomain } from "../hooks/queries";
import { useCopyUrl } from "../hooks/useCopyUrl";
import { countLine, domainAddress, filterDomains, fullName, groupChips } from "../lib/domains";
import { isWebUrl, plural } from "../lib/format";
import { failureText } from "../lib/errors";
import { openExternal } from "../lib/services";
import type { Domain } from "../lib/types";

const NO_DOMAINS: Domain[] = [];

export function DomainsScreen() {
  const { data, isLoading } = useDomains();
  const domains = data ?? NO_DOMAINS;
  const createDomain = useCreateDomain();
  const updateDomain = useUpdateDomain();
  const toggleDomain = useToggleDomain();
  const deleteDomain = useDeleteDomain();
  const { showToast } = useToast();
  const { copyUrl } = useCopyUrl();

  const [filter, setFilter] = useState("");
  const [group, setGroup] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<Domain | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<Domain | null>(null);
  const [confirmDeleteAll, setConfirmDeleteAll] = useState(false);
  const [deletingAll, setDeletingAll] = useState(false);

  const chips = useMemo(() => groupChips(domains), [domains]);
  const shown = useMemo(() => filterDomains(domains, filter, group), [domains, filter, group]);

  if (isLoading) return <ScreenLoader label="Loading domains" />;

  const closeForm = () => {
    setCreating(false);
    setEditing(null);
  };

  const save = async (values: DomainFormValues) => {
    const targetHost = values.targetHost === "" ? "127.0.0.1" : values.targetHost;
    const data = { name: values.name, targetHost, targetPort: values.targetPort, targetHttps: values.targetHttps };
    try {
      if (values.id && editing) {
        await updateDomain.mutateAsync({ id: values.id, data });
        showToast("success", `Domain ${values.name} updated`);
      } else {
        await createDomain.mutateAsync(data);
        showToast("success", `Domain ${values.name} created`);
      }
      closeForm();
    } catch (e) {
      showToast("error", failureText("Failed to save domain: ", e));
    }
  };

  const toggle = (d: Domain) => {
    toggleDomain.mutate(
      { id: d.id, enabled: !d.enabled },
      {
        onSuccess: () => showToast("success", `Domain ${d.name} ${d.enabled ? "disabled" : "enabled"}`),
        onError: (e) => showToast("error", failureText("Failed to toggle domain: ", e)),
      },
    );
  };

  const open = async (d: Domain) => {
    const address = domainAddress(d);
    if (!isWebUrl(address)) return;
    try {
      await openExternal(address);
    } catch {
      window.open(address, "_blank", "noopener,noreferrer");
    }
  };

  const deleteOne = async (d: Domain) => {
    try {
      await deleteDomain.mutateAsync(d.id);
      const stored = domains.find((x) => x.id === d.id)?.name ?? "";
      showToast("success", `Domain ${stored} deleted`);
    } catch (e) {
      showToast("error", failureText("Failed to delete domain: ", e));
    }
    setConfirmDelete(null);
  };

  const deleteAll = async () => {
    const all = [...domains];
    setDeletingAll(true);
    try {
      for (const d of all) await deleteDomain.mutateAsync(d.id);
      setConfirmDeleteAll(false);
      showToast("success", `${plural(all.length, "domain")} deleted`);
    } catch (e) {
      showToast("error", failureText("Failed to delete all domains: ", e));
    } finally {
      setDeletingAll(false);
    }
  };

  const busyDeleteId = deleteDomain.isPending ? deleteDomain.variables : undefined;
  const busyToggleId = toggleDomain.isPending ? toggleDomain.variables?.id : undefined;

  return (
    <div className="mx-auto w-full max-w-5xl px-8 py-6">
      <div className="flex flex-wrap items-center gap-3">
        <p className="text-[13px] font-medium whitespace-nowrap text-text-secondary" data-testid="domain-count">
          {countLine(shown.length, domains.length)}
        </p>
        <div className="relative min-w-[12rem] flex-1 sm:max-w-xs">
          <Search size={14} className="absolute top-1/2 left-3 -translate-y-1/2 text-text-tertiary" aria-hidden="true" />
          <input
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            placeholder="Filter domains..."
            aria-label="Filter domains"
            className="w-full rounded-lg border border-border-medium bg-surface-0 py-1.5 pr-8 pl-8 text-[13px] outline-none placeholder:text-text-quaternary focus:border-stripe"
          />
          {filter && (
            <button
              type="button"
              onClick={() => setFilter("")}
              aria-label="Clear filter"
              className="absolute top-1/2 right-2 -translate-y-1/2 rounded p-0.5 text-text-tertiary hover:bg-surface-2"
            >
              <X size={12} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className="ml-auto flex items-center gap-2">
          {domains.length > 0 && (
            <button
              type="button"
              onClick={() => setConfirmDeleteAll(true)}
              className="inline-flex items-center gap-1.5 rounded-lg px-3 py-2 text-[13px] font-medium text-error transition-colors hover:bg-error-bg"
            >
              <Trash2 size={14} aria-hidden="true" />
              Delete All
            </button>
          )}
          <button type="button" onClick={() => setCreating(true)} className={buttonClass.primary}>
            <Plus size={15} aria-hidden="true" />
            Add Domain
          </button>
        </div>
      </div>

      {domains.length > 0 && chips.length > 1 && (
        <div className="mt-4 flex flex-wrap gap-2" role="group" aria-label="Groups">
          {[{ group: null as string | null, label: `All (${domains.length})` }, ...chips.map((c) => ({ group: c.group, label: `${c.group} (${c.count})` }))].map(
            (chip) => {
              const selected = group === chip.group;
              return (
                <button
                  key={chip.group ?? "\u0000all"}
                  type="button"
                  aria-pressed={selected}
                  onClick={() => setGroup(chip.group === null || selected ? null : chip.group)}
                  className={`rounded-full px-3 py-1 text-[12px] font-medium transition-colors ${
                    selected ? "bg-stripe text-white" : "bg-surface-2 text-text-secondary hover:bg-surface-3"
                  }`}
                >
                  {chip.label}
                </button>
              );
            },
          )}
        </div>
      )}

      <div className="mt-5">
        {domains.length === 0 ? (
          <EmptyView icon={Globe} title="No domains yet" text="Create your first .localhost domain to get started">
            <button type="button" onClick={() => setCreating(true)} className={`${buttonClass.link} mt-4`}>
              <Plus size={14} aria-hidden="true" />
              Add Domain
            </button>
          </EmptyView>
        ) : shown.length === 0 ? (
          <EmptyView icon={Search} accent={false} title="No matching domains" text="Try adjusting your search query" />
        ) : (
          <div className="stagger-children flex flex-col gap-4">
            {shown.map((d) => (
              <DomainCard
                key={d.id}
                domain={d}
                onToggle={() => toggle(d)}
                onCopy={() => void copyUrl(domainAddress(d), true)}
                onOpen={() => void open(d)}
                onEdit={() => setEditing(d)}
                onDelete={() => setConfirmDelete(d)}
                isDeleting={busyDeleteId === d.id}
                isToggling={busyToggleId === d.id}
              />
            ))}
          </div>
        )}
      </div>

      {(creating || editing) && (
        <DomainFormDialog
          domain={editing ?? undefined}
          onClose={closeForm}
          onSave={(v) => void save(v)}
          saving={createDomain.isPending || updateDomain.isPending}
        />
      )}

      {confirmDelete && (
        <ConfirmDialog
          title="Delete Domain"
          subtitle="This action cannot be undone"
          description={
            <>
              Are you sure you want to delete{" "}
              <span className="font-medium text-text-primary">{fullName(confirmDelete.name)}</span>? This will permanently
              remove the domain configuration and its certificate.
            </>
          }
          confirmLabel="Delete"
          variant="danger"
          busyLabel="Deleting..."
          isLoading={deleteDomain.isPending}
          onClose={() => setConfirmDelete(null)}
          onConfirm={() => void deleteOne(confirmDelete)}
        />
      )}

      {confirmDeleteAll && (
        <ConfirmDialog
          title="Delete All Domains"
          subtitle="This action cannot be undone"
          description={`Are you sure you want to delete all ${plural(domains.length, "domain")}? This will permanently remove all domain configurations and cannot be recovered.`}
          confirmLabel="Delete All"
          variant="danger"
          busyLabel="Deleting..."
          isLoading={deletingAll}
          onClose={() => setConfirmDeleteAll(false)}
          onConfirm={() => void deleteAll()}
        />
      )}
    </div>
  );
}
