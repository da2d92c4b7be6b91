// The form that creates a domain or edits one.
import { ArrowDown, ArrowRight, Globe, Lock, LockOpen, X } from "lucide-react";
import { useId, useState, type FormEvent } from "react";

import { buttonClass, DialogHeader, ModalBody, ModalFooter, ModalFrame, Spinner } from "../ui";
import { parseWholePort, shortName, validateDomainForm, type DomainFormErrors } from "../../lib/domains";
import type { Domain } from "../../lib/types";

export interface DomainFormValues {
  id?: string;
  name: string;
  targetHost: string;
  targetPort: number;
  targetHttps: boolean;
}

export interface DomainFormDialogProps {
  domain?: Pick<Domain, "id" | "name" | "targetHost" | "targetPort" | "targetHttps" | "enabled" | "status">;
  onClose: () => void;
  onSave: (values: DomainFormValues) => void;
  saving?: boolean;
}

const fieldBase =
  "min-w-0 rounded-lg border bg-surface-1 px-3 py-2 text-[13px] text-text-primary outline-none transition-shadow placeholder:text-text-quaternary";

export function DomainFormDialog({ domain, onClose, onSave, saving = false }: DomainFormDialogProps) {
  const editing = domain !== undefined;
  const titleId = useId();
  const [name, setName] = useState(editing ? shortName(domain.name) : "");
  const [host, setHost] = useState(editing ? domain.targetHost : "localhost");
  const [port, setPort] = useState(editing ? String(domain.targetPort) : "3001");
  const [https, setHttps] = useState(editing ? domain.targetHttps : false);
  const [errors, setErrors] = useState<DomainFormErrors>({});

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const found = validateDomainForm(name, port);
    setErrors(found);
    if (found.name || found.port) return;
    onSave({
      ...(editing ? { id: domain.id } : {}),
      name: `${name}.localhost`,
      targetHost: host,
      targetPort: parseWholePort(port)!,
      targetHttps: https,
    });
  };

  const shownName = name || "domain";
  const shownPort = port || "3001";
  const border = (bad?: string) => (bad ? "border-error focus:border-error" : "border-border-medium focus:border-stripe");

  return (
    <ModalFrame onClose={onClose} labelledBy={titleId} backdrop="bg-black/20" width="max-w-[28rem]" split>
      <form className="flex min-h-0 flex-col" onSubmit={submit} noValidate>
        <ModalBody>
          <div className="relative">
            <button type="button" onClick={onClose} aria-label="Close" className={`${buttonClass.icon} absolute -top-2 -right-2`}>
              <X size={16} aria-hidden="true" />
            </button>
            <DialogHeader
              icon={Globe}
              title={editing ? "Edit Domain" : "New Domain"}
              subtitle={editing ? "Update domain settings" : "Create a new .localhost domain"}
              titleId={titleId}
            />
          </div>

          <div className="mt-6 space-y-5">
            <div>
              <label className="mb-1.5 block text-[12.5px] font-medium text-text-secondary" htmlFor={`${titleId}-name`}>
                Domain Name
              </label>
              <div className="flex">
                <input
                  id={`${titleId}-name`}
                  value={name}
                  onChange={(e) => setName(e.target.value.toLowerCase())}
                  placeholder="myapp"
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="off"
                  spellCheck={false}
                  autoFocus
                  aria-invalid={errors.name ? true : undefined}
                  className={`${fieldBase} ${border(errors.name)} flex-1 rounded-r-none font-mono`}
                />
                <span className="flex items-center rounded-r-lg border border-l-0 border-border-medium bg-surface-2 px-3 font-mono text-[13px] text-text-tertiary">
                  .localhost
                </span>
              </div>
              {errors.name && <p className="mt-1.5 text-[12px] text-error">{errors.name}</p>}
            </div>

            <div>
              <label className="mb-1.5 block text-[12.5px] font-medium text-text-secondary" htmlFor={`${titleId}-host`}>
                Target Service
              </label>
              <div className="flex items-center gap-2">
                <input
                  id={`${titleId}-host`}
                  value={host}
                  onChange={(e) => setHost(e.target.value)}
                  placeholder="localhost"
                  autoComplete="off"
                  spellCheck={false}
                  className={`${fieldBase} border-border-medium focus:border-stripe flex-1 font-mono`}
                />
                <ArrowRight size={14} className="shrink-0 text-text-tertiary" aria-hidden="true" />
                <input
                  aria-label="Port"
                  value={port}
                  onChange={(e) => setPort(e.target.value)}
                  placeholder="3001"
                  inputMode="numeric"
                  autoComplete="off"
                  aria-invalid={errors.port ? true : undefined}
                  className={`${fieldBase} ${border(errors.port)} w-24 font-mono`}
                />
              </div>
              {errors.port && <p className="mt-1.5 text-[12px] text-error">{errors.port}</p>}
              <p className="mt-2 text-[12px] text-text-tertiary">
                Requests to <span className="font-mono text-text-secondary">{shownName}.localhost</span> will be proxied to{" "}
                <span className="font-mono text-text-secondary">
                  {host}:{shownPort}
                </span>
              </p>
            </div>

            <div>
              <span className="mb-1.5 block text-[12.5px] font-medium text-text-secondary">Protocol</span>
              <button
                type="button"
                onClick={() => setHttps((v) => !v)}
                aria-pressed={https}
                className={`flex w-full items-center gap-3 rounded-xl border px-4 py-3 text-left transition-colors ${
                  https ? "border-success/30 bg-success-bg text-success" : "border-border-medium bg-surface-1 text-text-secondary"
                }`}
              >
                {https ? <Lock size={16} aria-hidden="true" /> : <LockOpen size={16} aria-hidden="true" />}
                <span className="flex flex-col">
                  <span className="text-[13px] font-semibold">{https ? "HTTPS Enabled" : "HTTP Only"}</span>
                  <span className="text-[12px] opacity-80">
                    {https ? "Secure with auto-generated cert" : "No SSL/TLS encryption"}
                  </span>
                </span>
              </button>
            </div>

            <div className="rounded-xl border border-border-light bg-surface-1 p-4">
              <div className="mb-2 flex items-center justify-between">
                <span className="text-[11px] font-semibold tracking-wide text-text-tertiary uppercase">Preview</span>
                <span
                  className={`rounded-full px-2 py-0.5 text-[11px] font-medium ${
                    https ? "bg-success-bg text-success" : "bg-surface-2 text-text-tertiary"
                  }`}
                >
                  {https ? "Secure" : "HTTP"}
                </span>
              </div>
              <p className={`font-mono text-[13px] break-all ${https ? "text-stripe" : "text-text-primary"}`}>
                {https ? "https://" : "http://"}
                {shownName}.localhost
              </p>
              <ArrowDown size={12} className="my-1 text-text-tertiary" aria-hidden="true" />
              <p className="font-mono text-[13px] break-all text-text-secondary">
                {host}:{shownPort}
              </p>
            </div>
          </div>
        </ModalBody>
        <ModalFooter>
          <button type="button" onClick={onClose} disabled={saving} className={buttonClass.secondary}>
            Cancel
          </button>
          <button type="submit" disabled={saving} className={buttonClass.primary}>
            {saving ? (
              <>
                <Spinner size={14} />
                {editing ? "Saving..." : "Creating..."}
              </>
            ) : editing ? (
              "Save Changes"
            ) : (
              "Create Domain"
            )}
          </button>
        </ModalFooter>
      </form>
    </ModalFrame>
  );
}
